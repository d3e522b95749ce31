// Placeholder until the real reader lands.
#include "image/hex_image.h"
class CHexStream {};
CHexImage::CHexImage() = default;
CHexImage::~CHexImage() = default;
bool CHexImage::LoadHexFile() { return false; }
bool CHexImage::LoadHexFile(const std::string&) { return false; }
bool CHexImage::Rewind() { return false; }
uint16_t CHexImage::ReadRecord(uint8_t*, int) { return 0; }
void CHexImage::UnreadRecord() {}
void CHexImage::BuildImage(uint32_t* s, uint32_t* l, uint16_t* c) { *s = 0; *l = 0; *c = 0; }
bool CHexImage::IsLoaded() const { return false; }
const uint8_t* CHexImage::FlashImage() { static uint8_t x[1]; return x; }
uint16_t CHexImage::HexPairsToBytes(const char*, uint8_t*) { return 0; }
