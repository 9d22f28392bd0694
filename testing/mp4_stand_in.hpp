#pragma once
// The box structure of a plain MP4 with one video track and no real pictures: enough for the
// container check of joins, where a test's ffmpeg is a script.
#include <cstdint>
#include <string>
#include <string_view>

namespace hub::testing {

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string mp4_box(std::string_view type, const std::string& body) {
  return be32(static_cast<std::uint32_t>(8 + body.size())) + std::string(type) + body;
}

// `seconds` of a 10 fps track; the mdat fills the file up to `size` bytes where it can.
inline std::string mp4_stand_in(std::uint32_t seconds, std::size_t size = 0) {
  const std::string zero4(4, '\0');
  const std::string tkhd = mp4_box("tkhd", zero4 + zero4 + zero4 + be32(1) + std::string(68, '\0'));
  const std::string mdhd =
      mp4_box("mdhd", zero4 + zero4 + zero4 + be32(1000) + be32(seconds * 1000) + zero4);
  const std::string hdlr = mp4_box("hdlr", zero4 + zero4 + "vide" + std::string(13, '\0'));
  const std::string stsz = mp4_box("stsz", zero4 + zero4 + be32(seconds * 10));
  const std::string minf = mp4_box("minf", mp4_box("stbl", stsz));
  const std::string moov =
      mp4_box("moov", mp4_box("trak", tkhd + mp4_box("mdia", mdhd + hdlr + minf)));
  const std::string head = mp4_box("ftyp", "isom" + be32(512) + "isomavc1") + moov;
  const std::size_t data = size > head.size() + 8 ? size - head.size() - 8 : 0;
  return head + mp4_box("mdat", std::string(data, 'v'));
}

}  // namespace hub::testing
