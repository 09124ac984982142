// Opcodes of the host-to-device commands (byte 0 of a Command). Each is
// answered by FRAME_ACK unless noted.
#pragma once

#include <cstdint>

namespace tamrel::rx7200 {

// The numbers are part of the wire format, so changing one makes the device see a different
// request. They have gaps (nothing at 0x08 to 0x0A, for example) and do not form a dense index.
inline constexpr std::uint8_t CMD_START_SAMPLING = 0x01;
inline constexpr std::uint8_t CMD_STOP_SAMPLING = 0x02;
// A rate of 12.5 Hz is therefore 12500.
inline constexpr std::uint8_t CMD_SET_SAMPLE_RATE = 0x03;         // word1 = millihertz
inline constexpr std::uint8_t CMD_SET_GAIN = 0x04;
inline constexpr std::uint8_t CMD_READ_TEDS = 0x05;               // → FRAME_TEDS
inline constexpr std::uint8_t CMD_GET_STATUS = 0x06;              // → FRAME_STATUS
inline constexpr std::uint8_t CMD_SET_EXCITATION = 0x07;
// This and the next three opcodes share the FRAME_ACK reply, so the frame type alone does not tell
// which step was answered.
inline constexpr std::uint8_t CMD_CAL_BEGIN = 0x0B;
inline constexpr std::uint8_t CMD_CAL_POINT = 0x0C;
inline constexpr std::uint8_t CMD_CAL_COMMIT = 0x0D;
inline constexpr std::uint8_t CMD_CAL_ABORT = 0x0E;
inline constexpr std::uint8_t CMD_READ_CALIBRATION = 0x0F;        // → FRAME_CALIBRATION
inline constexpr std::uint8_t CMD_SET_WIRING = 0x13;
inline constexpr std::uint8_t CMD_WRITE_SENSOR = 0x14;
inline constexpr std::uint8_t CMD_READ_SENSOR = 0x15;             // → FRAME_SENSOR
inline constexpr std::uint8_t CMD_WRITE_SENSOR_RANGE = 0x18;
inline constexpr std::uint8_t CMD_WRITE_DEVICE_SERIAL = 0x1F;
// Its reply is a different frame type from that of CMD_READ_CALIBRATION, so the two reads need
// separate handling.
inline constexpr std::uint8_t CMD_READ_CALIBRATION_EXT = 0x26;    // → FRAME_CALIBRATION_EXT
inline constexpr std::uint8_t CMD_ELEC_BEGIN = 0x28;
inline constexpr std::uint8_t CMD_ELEC_BANK = 0x29;
inline constexpr std::uint8_t CMD_ELEC_POINT = 0x2A;
inline constexpr std::uint8_t CMD_ELEC_COMMIT = 0x2B;
// Sits between the commit and abort opcodes but returns data, so a range test over 0x28 to 0x2D
// would mix replies.
inline constexpr std::uint8_t CMD_READ_ELEC_BANK = 0x2C;          // → FRAME_ELECTRICAL_BANK
inline constexpr std::uint8_t CMD_ELEC_ABORT = 0x2D;
inline constexpr std::uint8_t CMD_STOP_KEEP_EXCITATION = 0x2E;
inline constexpr std::uint8_t CMD_SET_ELECTRICAL_FORMAT = 0x2F;
inline constexpr std::uint8_t CMD_PORTABLE_BEGIN = 0x30;
inline constexpr std::uint8_t CMD_PORTABLE_CHUNK = 0x31;
inline constexpr std::uint8_t CMD_PORTABLE_COMMIT = 0x32;
// Likewise a read inside the 0x30 to 0x34 run, with its own reply frame.
inline constexpr std::uint8_t CMD_READ_PORTABLE_CHUNK = 0x33;     // → FRAME_PORTABLE_CHUNK
inline constexpr std::uint8_t CMD_PORTABLE_ABORT = 0x34;
inline constexpr std::uint8_t CMD_READ_MEASUREMENT_TYPES = 0x35;  // → FRAME_MEASUREMENT_TYPES
inline constexpr std::uint8_t CMD_READ_TEDS_PAGE = 0x36;          // → FRAME_TEDS_PAGE
inline constexpr std::uint8_t CMD_TEDS_WRITE_CHUNK = 0x37;
inline constexpr std::uint8_t CMD_TEDS_COMMIT = 0x38;
// Above 0x7F, so it must stay in an unsigned byte; a signed one would hold -16.
inline constexpr std::uint8_t CMD_GET_VERSION = 0xF0;             // → FRAME_VERSION

}  // namespace tamrel::rx7200
