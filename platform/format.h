#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

/// One insert of FormatMessageText: a number or a string.
using CFormatArg = std::variant<int64_t, std::string>;

/// Message formatting in the style of the desktop formatter the log and the
/// link messages were written for:
///   %1 .. %99      insert N as a string (numbers print in decimal)
///   %1!d! %1!X!    insert N through a printf conversion (d, i, u, x, X, o, c, s,
///                  with flags and width, e.g. %1!04X!)
///   %%  -> %       %n -> CR LF      %0 -> ends the text
///   a bare LF in the pattern becomes CR LF.
/// Numbers are taken as 64-bit: "%1!X!" of 0x4D8 gives "4D8" and "%1!d!" of -1 gives "-1".
/// An insert number with no argument is copied through unchanged.
std::string FormatMessageText(const std::string& pattern, std::initializer_list<CFormatArg> args = {});
