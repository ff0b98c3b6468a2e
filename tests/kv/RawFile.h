// Small helpers to read and patch store files byte by byte in tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kv/Format.h"
#include "kv/Meta.h"

namespace waryfox::kv::testing {

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint8_t> ReadRange(const std::string& path, uint64_t offset, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(offset));
  std::vector<uint8_t> b(n);
  in.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
  b.resize(size_t(in.gcount()));
  return b;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The meta page with the higher transaction id.
inline Meta CurrentMeta(const std::vector<uint8_t>& file, uint32_t ps) {
  Meta m0 = Meta::Decode(file.data());
  Meta m1 = Meta::Decode(file.data() + ps);
  return m1.txid > m0.txid ? m1 : m0;
}

// Rewrites meta page `slot` with changed fields and a fresh checksum.
template <typename F>
void PatchMeta(std::vector<uint8_t>* file, uint32_t ps, int slot, F change) {
  Meta m = Meta::Decode(file->data() + size_t(slot) * ps);
  change(m);
  std::vector<uint8_t> page(ps, 0);
  m.Encode(page.data(), uint64_t(slot));
  std::copy(page.begin(), page.end(), file->begin() + long(slot) * ps);
}

}  // namespace waryfox::kv::testing
