// The IPv4 address entry of the Ethernet settings.
#include "ui/ip_address_ctrl.h"

#include <wx/tokenzr.h>
#include <wx/valtext.h>

CIpAddressCtrl::CIpAddressCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
    : wxTextCtrl(parent, id, wxEmptyString, pos, size, wxBORDER_SUNKEN) {
  wxTextValidator validator(wxFILTER_INCLUDE_CHAR_LIST);
  validator.SetCharIncludes("0123456789.");
  SetValidator(validator);
  SetMaxLength(15);
}

void CIpAddressCtrl::SetAddress(uint32_t address) {
  // ChangeValue, unlike SetValue, sends no text event, so setting the address from code does not
  // look like typing.
  ChangeValue(wxString::Format("%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                               address & 0xFF));
}

int CIpAddressCtrl::GetAddress(uint32_t* address) const {
  wxStringTokenizer fields(GetValue(), ".", wxTOKEN_RET_EMPTY_ALL);
  uint32_t value = 0;
  int valid = 0;
  // A bad or missing field still shifts in a zero, which keeps the other octets in place:
  // "10..300.7" gives 0x0A000007 and returns 2.
  for (int i = 0; i < 4; ++i) {
    unsigned long octet = 0;
    const wxString field = fields.HasMoreTokens() ? fields.GetNextToken().Strip(wxString::both) : wxString();
    if (!field.empty() && field.ToULong(&octet) && octet <= 255)
      ++valid;
    else
      octet = 0;
    value = (value << 8) | static_cast<uint32_t>(octet);
  }
  *address = value;
  return valid;
}
