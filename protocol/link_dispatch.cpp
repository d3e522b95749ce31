// Routing of the link operations to the link of a LinkType.
#include "protocol/loader_engine.h"

bool CLoaderEngine::OpenLink(LinkType type, int portIndex, int baudIndex, uint32_t vendorId, uint32_t productId,
                             uint16_t udpPort, uint32_t ipAddress, CNotifyTarget* notifyWindow,
                             const std::string& serialDevice) {
  m_activeLink = type;
  // A new connection starts with nothing outstanding. A request left over
  // from the link used before (its worker stopped mid-exchange) would
  // otherwise hold the first request on this one back until its old resend
  // deadline, and could take a reply that was still on the way as the
  // answer to a request not yet sent. Only a worker restarted on the same
  // open link resumes where it stopped. No worker runs here.
  m_txState = TX_IDLE;
  m_bTimedOut = false;
  m_nRetriesLeft.store(0, std::memory_order_release);
  m_bFrameComplete = false;
  m_nRxLength = 0;
  g_bEscapePending = false;
  m_chain = ChainState::NONE;
  switch (type) {
    case LINK_USB:
      return m_hidLink.Open(vendorId, productId, notifyWindow);
    case LINK_SERIAL:
      return m_serialLink.Open(portIndex, baudIndex, serialDevice);
    case LINK_ETHERNET:
      return m_udpLink.Open(udpPort, ipAddress);
    default:
      return false;
  }
}

bool CLoaderEngine::IsLinkOpen(LinkType type) const {
  switch (type) {
    case LINK_USB:
      return m_hidLink.IsOpen();
    case LINK_SERIAL:
      return m_serialLink.IsOpen();
    case LINK_ETHERNET:
      return m_udpLink.IsOpen();
    default:
      return false;
  }
}

void CLoaderEngine::CloseLink() {
  DropPrepared();  // Disconnect: a run that goes on later builds its requests anew
  switch (m_activeLink) {
    case LINK_USB:
      m_hidLink.Close();
      break;
    case LINK_SERIAL:
      m_serialLink.Close();
      break;
    case LINK_ETHERNET:
      m_udpLink.Close();
      break;
    default:
      break;
  }
}

int CLoaderEngine::WriteLink(const uint8_t* data, int length) {
  switch (m_activeLink) {
    case LINK_USB:
      return m_hidLink.Write(data, length);
    case LINK_SERIAL:
      return m_serialLink.Write(data, length) ? 1 : 0;
    case LINK_ETHERNET:
      return m_udpLink.Write(data, length);
    default:
      return 0;
  }
}

uint16_t CLoaderEngine::ReadLink(uint8_t* buffer, int capacity) {
  switch (m_activeLink) {
    case LINK_USB:
      return m_hidLink.Read(buffer, capacity);
    case LINK_SERIAL:
      return m_serialLink.Read(buffer, capacity);
    case LINK_ETHERNET:
      return m_udpLink.Read(buffer, capacity);
    default:
      return 0;
  }
}

bool CLoaderEngine::IsOwnDevice(LinkType type, const char* deviceName) const {
  return type == LINK_USB && m_hidLink.MatchesDevicePath(deviceName);
}

bool CLoaderEngine::LinkWriteReturnsAtOnce() const {
  return m_activeLink == LINK_ETHERNET || (m_activeLink == LINK_USB && m_hidLink.WritesHandedOff()) ||
         (m_activeLink == LINK_SERIAL && CSerialLink::WriteReturnsAtOnce());
}

uint32_t CLoaderEngine::LinkWireTimeMs(int length) const {
  return m_activeLink == LINK_SERIAL && length > 0 ? m_serialLink.WireTimeMs(static_cast<size_t>(length)) : 0;
}

bool CLoaderEngine::ChainLink(const uint8_t* frame, int length, const uint8_t* reply, int replyLength) {
  return m_activeLink == LINK_USB && m_hidLink.Chain(frame, length, reply, replyLength);
}

bool CLoaderEngine::TakeLinkChain() { return m_activeLink == LINK_USB && m_hidLink.TakeChain(); }

void CLoaderEngine::DisarmLinkChain() { m_hidLink.DisarmChain(); }
