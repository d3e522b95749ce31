#pragma once
// The link settings that hold when nobody chose others, alike for the
// command line and the dialog.
#include <cstdint>

constexpr uint32_t DEFAULT_USB_VENDOR_ID = 0x4D8;
constexpr uint32_t DEFAULT_USB_PRODUCT_ID = 0x3C;
constexpr uint32_t DEFAULT_SERIAL_BAUD = 115200;
constexpr uint16_t DEFAULT_UDP_PORT = 6234;
