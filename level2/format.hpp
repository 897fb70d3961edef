// The Archive II layout: where each field lies in the volume header, the records, the messages
// and their blocks, and the readers of its big-endian fields, assembled byte by byte so that any
// offset is fine. The walks, describe_chunk and read_volume all read the bytes through these;
// which messages and blocks each of them takes is its own policy.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace quilvane {

inline std::uint16_t read_u16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

inline std::uint32_t read_u32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline float read_f32(const unsigned char* p) { return std::bit_cast<float>(read_u32(p)); }

namespace format {

// Volume header: "AR2V0006.185", then the date, time and site; before 2008 "ARCHIVE2.".
inline constexpr std::array<unsigned char, 3> kVolumeMagic = {'A', 'R', '2'};
inline constexpr std::array<unsigned char, 8> kOldVolumeMagic = {'A', 'R', 'C', 'H', 'I', 'V', 'E', '2'};
inline constexpr std::uint64_t kVolumeHeaderSize = 24;
inline constexpr std::uint64_t kHeaderNumberOffset = 9;  // three digits after "AR2V0006."
inline constexpr std::size_t kHeaderNumberDigits = 3;
inline constexpr std::uint64_t kHeaderDateOffset = 12;  // u32 day, day 1 = 1970-01-01
inline constexpr std::uint64_t kHeaderTimeOffset = 16;  // u32 ms after midnight
inline constexpr std::uint64_t kHeaderIcaoOffset = 20;
inline constexpr std::size_t kIcaoSize = 4;

// Records: a control word (i32, its magnitude the stream's length), then a bzip2 stream. The
// record loop never reads the control words: it seeks each stream by its magic.
inline constexpr std::uint64_t kControlWordSize = 4;
inline constexpr std::array<unsigned char, 3> kStreamMagic = {'B', 'Z', 'h'};
inline constexpr std::uint64_t kMinRemaining = 10;      // a further stream is sought only while more remain
inline constexpr std::uint64_t kMagicSearchSpan = 100;  // offsets 0..99 from the cursor
// gzip, which some archives wrap whole volumes in.
inline constexpr std::array<unsigned char, 3> kGzipMagic = {0x1F, 0x8B, 0x08};

// Messages: a CTM header in front of each, then the message header. Message 31 is as long as
// its header says; every other message fills a frame of fixed size, zero-padded.
inline constexpr std::uint64_t kCtmHeaderSize = 12;
inline constexpr std::uint64_t kCtmTestOffset = 15;  // the message type behind a CTM header; 0 in a bare one
inline constexpr unsigned kCtmMarkFirst = 1;
inline constexpr unsigned kCtmMarkLast = 31;
inline constexpr std::uint64_t kFrameSize = 2432;
inline constexpr std::uint64_t kMessageHeaderSize = 16;
inline constexpr std::uint64_t kMessageSizeOffset = 0;  // u16 halfwords, from the message header on
inline constexpr std::uint64_t kMessageTypeOffset = 3;
inline constexpr unsigned kRadialMessageType = 31;
inline constexpr unsigned kLegacyRadialMessageType = 1;

// Message 31 data header block, offsets from its start.
inline constexpr std::uint64_t kRadialIcaoOffset = 0;
inline constexpr std::uint64_t kRadialTimeOffset = 4;      // u32 ms after midnight
inline constexpr std::uint64_t kRadialDateOffset = 8;      // u16 day, day 1 = 1970-01-01
inline constexpr std::uint64_t kAzimuthNumberOffset = 10;  // u16
inline constexpr std::uint64_t kAzimuthOffset = 12;        // f32 degrees
inline constexpr std::uint64_t kSpacingOffset = 20;        // u8: 1 = 0.5 degrees, 2 = 1 degree
inline constexpr std::uint64_t kStatusOffset = 21;         // u8
inline constexpr std::uint64_t kElevationNumberOffset = 22;
inline constexpr std::uint64_t kElevationAngleOffset = 24;  // f32 degrees
inline constexpr std::uint64_t kBlockCountOffset = 30;      // u16
inline constexpr std::uint64_t kBlockPointersOffset = 32;   // u32 each, from the data header block's start
inline constexpr std::uint64_t kBlockPointerSize = 4;
inline constexpr unsigned kHalfDegreeSpacing = 1;
inline constexpr unsigned kOneDegreeSpacing = 2;
inline constexpr unsigned kEndOfElevation = 2;  // radial status
inline constexpr unsigned kEndOfVolume = 4;

// Blocks: a type letter and a three-letter name.
inline constexpr std::uint64_t kBlockNameSize = 4;
inline constexpr std::uint64_t kBlockNameOffset = 1;  // behind the type letter
inline constexpr unsigned char kMomentBlockType = 'D';
inline constexpr std::array<unsigned char, 3> kReflectivityName = {'R', 'E', 'F'};
inline constexpr std::uint64_t kMomentNameSize = 3;  // behind the type letter, padded with spaces
// Volume data block, offsets from its start; each field counts only inside the block's own size.
inline constexpr std::array<unsigned char, 4> kVolumeBlockName = {'R', 'V', 'O', 'L'};
inline constexpr std::uint64_t kVolumeBlockMinRoom = 6;     // the name and the declared size
inline constexpr std::uint64_t kVolumeBlockSizeOffset = 4;  // u16 bytes
inline constexpr std::uint64_t kLatitudeOffset = 8;         // f32
inline constexpr std::uint64_t kLongitudeOffset = 12;       // f32
inline constexpr std::uint64_t kSiteHeightOffset = 16;      // i16 m
inline constexpr std::uint64_t kFeedhornHeightOffset = 18;  // u16 m
inline constexpr std::uint64_t kVcpOffset = 40;             // u16
// Radial data block, offsets from its start.
inline constexpr std::array<unsigned char, 4> kRadialBlockName = {'R', 'R', 'A', 'D'};
inline constexpr std::uint64_t kRadialBlockSizeOffset = 4;   // u16 bytes
inline constexpr std::uint64_t kUnambiguousRangeOffset = 6;  // u16, 0.1 km
inline constexpr std::uint64_t kNyquistOffset = 16;          // u16, 0.01 m/s
// Data moment block, offsets from its start.
inline constexpr std::uint64_t kGateCountOffset = 8;        // u16
inline constexpr std::uint64_t kFirstGateRangeOffset = 10;  // u16 m, to the first gate's centre
inline constexpr std::uint64_t kGateIntervalOffset = 12;    // u16 m
inline constexpr std::uint64_t kWordSizeOffset = 19;        // u8 bits
inline constexpr std::uint64_t kScaleOffset = 20;           // f32
inline constexpr std::uint64_t kOffsetOffset = 24;          // f32
inline constexpr std::uint64_t kGateDataOffset = 28;
// Gate codes: 0 below threshold, 1 range folded, values from 2 on.
inline constexpr unsigned kBelowThresholdCode = 0;
inline constexpr unsigned kRangeFoldedCode = 1;
inline constexpr unsigned kFirstValueCode = 2;

// Message 1 body, offsets from its start (just behind the message header).
inline constexpr std::uint64_t kM1TimeOffset = 0;              // u32 ms
inline constexpr std::uint64_t kM1DateOffset = 4;              // u16 day
inline constexpr std::uint64_t kM1UnambiguousRangeOffset = 6;  // u16, 0.1 km
inline constexpr std::uint64_t kM1AzimuthOffset = 8;           // u16 binary angle
inline constexpr std::uint64_t kM1AzimuthNumberOffset = 10;
inline constexpr std::uint64_t kM1StatusOffset = 12;
inline constexpr std::uint64_t kM1ElevationOffset = 14;  // u16 binary angle
inline constexpr std::uint64_t kM1ElevationNumberOffset = 16;
inline constexpr std::uint64_t kM1SurveillanceFirstGateOffset = 18;  // i16 m
inline constexpr std::uint64_t kM1DopplerFirstGateOffset = 20;       // i16 m
inline constexpr std::uint64_t kM1SurveillanceIntervalOffset = 22;   // u16 m
inline constexpr std::uint64_t kM1DopplerIntervalOffset = 24;        // u16 m
inline constexpr std::uint64_t kM1SurveillanceGatesOffset = 26;
inline constexpr std::uint64_t kM1DopplerGatesOffset = 28;
inline constexpr std::uint64_t kM1ReflectivityPointerOffset = 36;  // bytes from the body's start; 0: absent
inline constexpr std::uint64_t kM1VelocityPointerOffset = 38;
inline constexpr std::uint64_t kM1WidthPointerOffset = 40;
inline constexpr std::uint64_t kM1DopplerResolutionOffset = 42;  // 2 = 0.5 m/s, 4 = 1 m/s
inline constexpr std::uint64_t kM1VcpOffset = 44;
inline constexpr std::uint64_t kM1NyquistOffset = 60;  // u16, 0.01 m/s
inline constexpr std::uint64_t kM1FieldsSize = 62;     // everything read above
inline constexpr float kBinaryAngleDegrees = 360.0f / 65536.0f;
inline constexpr unsigned kHalfMetrePerSecond = 2;
inline constexpr unsigned kOneMetrePerSecond = 4;
// Message 1 codes to values, as (raw - offset) / scale.
inline constexpr float kReflectivityScale = 2.0f;
inline constexpr float kReflectivityOffset = 66.0f;
inline constexpr float kDopplerOffset = 129.0f;
inline constexpr float kFineVelocityScale = 2.0f;    // 0.5 m/s a code
inline constexpr float kCoarseVelocityScale = 1.0f;  // 1 m/s a code
inline constexpr float kWidthScale = 2.0f;

// The fields a walk reads at the start of each message.
inline unsigned ctm_mark(const unsigned char* message) { return message[kCtmTestOffset]; }
inline bool has_ctm_header(const unsigned char* message) {
    const unsigned mark = ctm_mark(message);
    return mark >= kCtmMarkFirst && mark <= kCtmMarkLast;
}
inline std::uint64_t message_halfwords(const unsigned char* header) { return read_u16(header + kMessageSizeOffset); }
inline unsigned message_type(const unsigned char* header) { return header[kMessageTypeOffset]; }

// The magnitude of a record's control word.
inline std::uint64_t control_word_length(const unsigned char* p) {
    const std::int64_t word = static_cast<std::int32_t>(read_u32(p));
    return static_cast<std::uint64_t>(word < 0 ? -word : word);
}

}  // namespace format

}  // namespace quilvane
