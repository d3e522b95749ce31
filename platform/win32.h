#pragma once
// Helpers shared by the Windows sources (*-win.cpp) only: the one pair of
// text conversions at the system's UTF-16 edge, the system's reason for an
// error code, and Winsock start-up.
#include <string>

/// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring WideFromUtf8(const std::string& text);
/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf8FromWide(const wchar_t* text);
std::string Utf8FromWide(const std::wstring& text);

/// The system's text for an error code (GetLastError, WSAGetLastError),
/// e.g. "Access is denied", without its line end and closing period so that
/// it reads inside a longer message (as strerror's does); never empty.
std::string SystemErrorText(unsigned long code);

/// Starts Winsock 2.2 once for the process; false when it cannot start
/// (every socket call then fails). Later calls return the first result.
bool StartWinsock();
