#pragma once
#include <cstdint>

#include <wx/textctrl.h>

/// An IPv4 address entry: one text field that takes digits and dots only,
/// read and written as a 32-bit value with the first octet in the most
/// significant byte.
class CIpAddressCtrl : public wxTextCtrl {
 public:
  CIpAddressCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);

  /// Shows `address` as four dotted decimal octets.
  void SetAddress(uint32_t address);
  /// The address shown; a field that is blank or not a number up to 255
  /// counts as 0. Returns how many of the four fields hold a valid octet.
  int GetAddress(uint32_t* address) const;
};
