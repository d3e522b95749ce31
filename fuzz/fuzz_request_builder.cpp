// Fuzzes the request builder over arbitrary loaded files. The input is a HEX
// file; when the engine loads it, each command is built and its frame taken
// apart by a strict decoder of the harness: SOH, body and CRC with exactly
// the control bytes escaped, EOT, and nothing longer than the transmit
// buffer. A program request must carry whole records, the first ones of the
// file in file order, no more than eleven, and may stop early only for a
// record that could not fit; the record after the last one carried must be
// the next one the image hands out. A verify request carries BuildImage's
// range and CRC.
//
// The engine continues a programming run only from its worker (on the
// board's reply), so the harness checks the first request of a run; every
// chunking decision is the same from any starting record.
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "protocol/commands.h"
#include "protocol/frame_codec.h"
#include "protocol/loader_engine.h"
#include "tests/support/engine_peer.h"

namespace {

/// The body of a request frame (code first, CRC stripped), or empty when the
/// frame is malformed in any way.
std::vector<uint8_t> DecodeFrame(const uint8_t* frame, size_t length) {
  std::vector<uint8_t> content;
  if (length < 2 || frame[0] != SOH || frame[length - 1] != EOT) return {};
  for (size_t i = 1; i + 1 < length; ++i) {
    uint8_t b = frame[i];
    if (b == SOH || b == EOT) return {};
    if (b == DLE) {
      if (i + 2 >= length) return {};
      b = frame[++i];
      // StuffFrame escapes only the three control bytes.
      if (b != SOH && b != EOT && b != DLE) return {};
    }
    content.push_back(b);
  }
  if (content.size() < 3) return {};
  const size_t bodyLength = content.size() - 2;
  const uint16_t crc = ReferenceCrc16(content.data(), bodyLength);
  if (content[bodyLength] != (crc & 0xFF) || content[bodyLength + 1] != (crc >> 8)) return {};
  content.resize(bodyLength);
  return content;
}

/// Stuffed size of bytes, counted independently of the codec.
size_t Stuffed(const uint8_t* data, size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) n += (data[i] == SOH || data[i] == EOT || data[i] == DLE) ? 2 : 1;
  return n;
}

std::vector<uint8_t> CheckedRequest(CLoaderEngine& engine, uint8_t command) {
  FUZZ_CHECK(engine.SendCommand(command, 3, 500));
  FUZZ_CHECK(Peer(engine).TxLength() > 0 && Peer(engine).TxLength() <= TX_BUFFER_SIZE);
  FUZZ_CHECK(Peer(engine).RetriesLeft() == (command == CMD_RUN_APP ? RUN_APP_RETRIES : 3));
  const std::vector<uint8_t> body = DecodeFrame(Peer(engine).TxBuffer(), Peer(engine).TxLength());
  FUZZ_CHECK(!body.empty());
  FUZZ_CHECK(body.size() + 2 <= REQUEST_BODY_SIZE);
  FUZZ_CHECK(body[0] == command);
  // The body area holds exactly what was framed, CRC behind it.
  FUZZ_CHECK(std::memcmp(g_requestBody, body.data(), body.size()) == 0);
  return body;
}

void CheckProgramRequest(CLoaderEngine& engine, const std::vector<std::vector<uint8_t>>& records) {
  const std::vector<uint8_t> body = CheckedRequest(engine, CMD_PROGRAM);
  size_t pos = 1;
  size_t carried = 0;
  while (pos < body.size()) {
    FUZZ_CHECK(carried < records.size());
    const std::vector<uint8_t>& record = records[carried];
    FUZZ_CHECK(body.size() - pos >= record.size());
    FUZZ_CHECK(std::memcmp(&body[pos], record.data(), record.size()) == 0);
    pos += record.size();
    ++carried;
  }
  FUZZ_CHECK(carried >= 1 && carried <= static_cast<size_t>(RECORDS_PER_REQUEST));
  FUZZ_CHECK(Peer(engine).HexImage().m_nLinesRead.load() == static_cast<int32_t>(carried));
  if (carried < records.size()) {
    const std::vector<uint8_t>& next = records[carried];
    if (carried < static_cast<size_t>(RECORDS_PER_REQUEST)) {
      // Stopping early is allowed only when the next record would overflow
      // the body area or, with the CRC taken as escaped twice, the frame.
      const size_t withNext = body.size() + next.size();
      const size_t frame = 2 + Stuffed(body.data(), body.size()) + Stuffed(next.data(), next.size()) + 4;
      FUZZ_CHECK(withNext + 2 > REQUEST_BODY_SIZE || frame > TX_BUFFER_SIZE);
    }
    // The record left out comes next: none is lost or sent twice.
    uint8_t buffer[HEX_LINE_BUFFER_SIZE];
    const uint16_t n = Peer(engine).HexImage().ReadRecord(buffer, RECORD_READ_LIMIT);
    FUZZ_CHECK(n == next.size() && std::memcmp(buffer, next.data(), n) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One engine per process: its links look at the system's devices when
  // constructed. Every check below starts from a fresh load and a Rewind.
  static CLoaderEngine* s_pEngine = new CLoaderEngine;
  static CMemFile* s_pFile = new CMemFile;
  static CHexImage* s_pReference = new CHexImage;
  CLoaderEngine& engine = *s_pEngine;
  s_pFile->Write(data, size);
  if (!engine.LoadHexFile(s_pFile->Path())) return 0;

  // The records in file order, as an image of its own hands them out.
  FUZZ_CHECK(s_pReference->LoadHexFile(s_pFile->Path()));
  FUZZ_CHECK(s_pReference->Rewind());
  std::vector<std::vector<uint8_t>> records;
  uint8_t buffer[HEX_LINE_BUFFER_SIZE];
  for (uint16_t n; (n = s_pReference->ReadRecord(buffer, RECORD_READ_LIMIT)) != 0;) {
    FUZZ_CHECK(n >= 5 && n == buffer[0] + 5u);
    records.emplace_back(buffer, buffer + n);
  }
  FUZZ_CHECK(!records.empty());

  CheckProgramRequest(engine, records);
  // A new run starts from the first record again, whatever the last one left.
  CheckProgramRequest(engine, records);

  const std::vector<uint8_t> verify = CheckedRequest(engine, CMD_VERIFY);
  FUZZ_CHECK(verify.size() == 11);
  uint32_t start = 0, length = 0;
  uint16_t crc = 0;
  s_pReference->BuildImage(&start, &length, &crc);
  for (int i = 0; i < 4; ++i) {
    FUZZ_CHECK(verify[1 + i] == static_cast<uint8_t>(start >> (8 * i)));
    FUZZ_CHECK(verify[5 + i] == static_cast<uint8_t>(length >> (8 * i)));
  }
  FUZZ_CHECK(verify[9] == (crc & 0xFF) && verify[10] == (crc >> 8));
  FUZZ_CHECK(engine.ImageCrc() == crc);

  for (uint8_t command : {CMD_VERSION, CMD_ERASE, CMD_RUN_APP}) FUZZ_CHECK(CheckedRequest(engine, command).size() == 1);
  // Unknown codes arm nothing.
  FUZZ_CHECK(!engine.SendCommand(0, 3, 500) && Peer(engine).TxLength() == 0);
  FUZZ_CHECK(!engine.SendCommand(CMD_RUN_APP + 1, 3, 500) && Peer(engine).TxLength() == 0);
  return 0;
}
