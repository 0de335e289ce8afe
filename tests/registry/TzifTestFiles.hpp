/*
 * Builds the bytes of a TZif version 2 file in memory from a TzifContent. MakeTzif writes a small
 * version 1 block, then the 64-bit block with the caller's zone, then the footer between newlines.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aislewing::registry::test {

/// A small TZif version 2 file made in the test.
struct TzifContent {
  struct Type {
    std::int32_t OffsetSeconds = 0;
    bool IsDst = false;
    std::string Name;
  };
  std::vector<std::int64_t> Transitions;
  std::vector<std::uint8_t> TransitionTypes;
  std::vector<Type> Types;
  std::string Footer;
};

// Writes the low `bytes` bytes, highest first: 3600 in 4 bytes gives 00 00 0E 10.
inline void AppendBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::string MakeTzif(const TzifContent& zone) {
  std::string out;
  const auto header = [&out](std::uint32_t times, std::uint32_t types, std::uint32_t chars) {
    // Magic and version (5), zero fill (15) and six counts (24) make the 44-byte header.
    out += "TZif2";
    out.append(15, '\0');
    for (std::uint32_t count : {0u, 0u, 0u, times, types, chars}) AppendBigEndian(out, count, 4);
  };
  // A minimal version 1 block: one type, no transitions.
  header(0, 1, 1);
  out.append(6, '\0');
  out.push_back('\0');

  std::string names;
  std::vector<std::uint8_t> nameIndex;
  for (const auto& type : zone.Types) {
    // Names may start at 255 at the latest, as the index is one byte. "CET" and "CEST" start at 0
    // and 4.
    nameIndex.push_back(static_cast<std::uint8_t>(names.size()));
    names += type.Name;
    names.push_back('\0');
  }
  // One count covers both transition lists, so they must be equally long.
  header(static_cast<std::uint32_t>(zone.Transitions.size()),
         static_cast<std::uint32_t>(zone.Types.size()), static_cast<std::uint32_t>(names.size()));
  for (const std::int64_t t : zone.Transitions) {
    AppendBigEndian(out, static_cast<std::uint64_t>(t), 8);
  }
  for (const std::uint8_t type : zone.TransitionTypes) out.push_back(static_cast<char>(type));
  for (std::size_t i = 0; i < zone.Types.size(); ++i) {
    AppendBigEndian(out, static_cast<std::uint32_t>(zone.Types[i].OffsetSeconds), 4);
    out.push_back(zone.Types[i].IsDst ? 1 : 0);
    out.push_back(static_cast<char>(nameIndex[i]));
  }
  out += names;
  out += "\n" + zone.Footer + "\n";
  return out;
}

}  // namespace aislewing::registry::test
