#include "tests/lha_writer.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

#include "tests/dms_walk.h"

namespace testing_support {

namespace {

// Bits written first into the highest place of each byte, as the -lhN-
// methods read them.
class BitWriter {
 public:
  // The low bits bits of value, the highest first.
  void put(std::uint32_t value, int bits) {
    for (int bit = bits - 1; bit >= 0; --bit) {
      pending_ = pending_ << 1 | (value >> bit & 1);
      if (++count_ == 8) {
        out_ += static_cast<char>(pending_);
        pending_ = 0;
        count_ = 0;
      }
    }
  }
  // The bytes, the last one filled up with 0 bits.
  std::string finish() {
    if (count_ > 0) out_ += static_cast<char>(pending_ << (8 - count_));
    count_ = 0;
    pending_ = 0;
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint32_t pending_ = 0;  // bits not yet written, the first in the highest place
  int count_ = 0;
};

}  // namespace

namespace {
void put_le16(std::string &out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put_le32(std::string &out, std::uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}
}  // namespace

namespace {

constexpr std::uint16_t kDosDate = ((1994 - 1980) << 9) | (2 << 5) | 2;  // 1994-02-02
constexpr std::uint32_t kUnixTime = 760147200;                           // 1994-02-02 00:00 UTC

std::uint8_t byte_sum(const std::string &bytes) {
  unsigned sum = 0;
  for (const char c : bytes) sum += static_cast<unsigned char>(c);
  return static_cast<std::uint8_t>(sum);
}

// The extended headers of levels 1 and 2: each is its type, its data and the
// size of the next one (0 after the last); a size counts all three. The
// first one's size stands at the end of the fixed header, and is returned in
// first_size.
std::string extended_headers(const std::vector<std::string> &typed, std::uint16_t &first_size) {
  std::string out;
  first_size = typed.empty() ? 0 : static_cast<std::uint16_t>(typed[0].size() + 2);
  for (std::size_t i = 0; i < typed.size(); ++i) {
    out += typed[i];
    put_le16(out, i + 1 < typed.size() ? static_cast<std::uint32_t>(typed[i + 1].size() + 2) : 0);
  }
  return out;
}

// Level 0: the size of the header from byte 2 on, the 8-bit sum of those
// bytes, the method, packed and original size, MS-DOS time and date,
// attribute, level, name length and name, CRC of the data.
// Level 1: the same fixed part with the OS id after the CRC and the size of
// the first extended header, whose size the packed size includes.
std::string low_level_member(const LhaMember &m, std::uint16_t crc) {
  const auto size = static_cast<std::uint32_t>(m.data.size());
  const std::uint32_t original = m.original.value_or(size);
  std::uint16_t first_size = 0;
  std::vector<std::string> typed;
  if (m.level == 1 && !m.dir.empty()) typed.push_back('\x02' + m.dir);
  const std::string extended = m.level == 1 ? extended_headers(typed, first_size) : std::string();
  std::string rest = m.method;
  put_le32(rest, size + static_cast<std::uint32_t>(extended.size()));
  put_le32(rest, original);
  put_le16(rest, 0);  // time 00:00:00
  put_le16(rest, kDosDate);
  rest += static_cast<char>(m.attribute);
  rest += static_cast<char>(m.level);
  rest += static_cast<char>(m.name.size());
  rest += m.name;
  put_le16(rest, crc);
  if (m.level == 1) {
    rest += m.os;
    put_le16(rest, first_size);
  }
  return std::string{static_cast<char>(rest.size()), static_cast<char>(byte_sum(rest))} + rest + extended + m.data;
}

// Level 2: the size of the whole header, method, packed and original size,
// Unix time, attribute, level, CRC of the data, OS id, then the extended
// headers: 0x00 with the CRC of the whole header (taken with it as 0), 0x01
// with the name, 0x02 with the directory. A header whose size would end in
// a 0 byte gets one byte of padding.
std::string level2_member(const LhaMember &m, std::uint16_t crc) {
  const auto size = static_cast<std::uint32_t>(m.data.size());
  std::vector<std::string> typed{std::string(3, '\0'), '\x01' + m.name};
  if (!m.dir.empty()) typed.push_back('\x02' + m.dir);
  std::uint16_t first_size = 0;
  const std::string extended = extended_headers(typed, first_size);
  constexpr std::size_t kFixed = 26;
  std::size_t total = kFixed + extended.size();
  const bool padded = (total & 0xFF) == 0;
  if (padded) ++total;
  std::string header;
  put_le16(header, static_cast<std::uint32_t>(total));
  header += m.method;
  put_le32(header, size);
  put_le32(header, m.original.value_or(size));
  put_le32(header, kUnixTime);
  header += static_cast<char>(m.attribute);
  header += '\x02';
  put_le16(header, crc);
  header += m.os;
  put_le16(header, first_size);
  header += extended;
  if (padded) header += '\0';
  // The header CRC sits in the data of the first extended header.
  constexpr std::size_t kHeaderCrc = kFixed + 1;
  const std::uint16_t header_crc = reference_crc(header);
  header[kHeaderCrc] = static_cast<char>(header_crc & 0xFF);
  header[kHeaderCrc + 1] = static_cast<char>(header_crc >> 8);
  return header + m.data;
}

}  // namespace

std::string lh5_bomb(int blocks) {
  BitWriter out;
  for (int i = 0; i < blocks; ++i) {
    out.put(65535, 16);            // codes in the block
    out.put(0, 5), out.put(0, 5);  // the code-length tree: one code
    out.put(0, 9), out.put(509, 9);  // the code tree: one code, a copy of 256 bytes
    out.put(0, 4), out.put(0, 4);  // the offset tree: one code, one byte back
  }
  return out.finish();
}

std::string lha_member(const LhaMember &m) {
  const std::uint16_t crc = m.crc.value_or(reference_crc(m.data));
  return m.level == 2 ? level2_member(m, crc) : low_level_member(m, crc);
}

std::string lha_archive(const std::vector<LhaMember> &members) {
  std::string out;
  for (const auto &m : members) out += lha_member(m);
  return out + '\0';
}

std::vector<std::size_t> lha_data_offsets(const std::vector<LhaMember> &members) {
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  for (const auto &m : members) {
    const std::size_t whole = lha_member(m).size();
    offsets.push_back(at + whole - m.data.size());
    at += whole;
  }
  return offsets;
}


namespace {

// What sets one -lhN- method apart: its window, and the number of offset
// codes and the bits that give how many of their lengths a block lists.
struct PackMethod {
  std::string_view name;
  int window_bits;
  int offset_codes;
  int offset_count_bits;
};
constexpr PackMethod kPackMethods[] = {
    {"-lh4-", 12, 14, 4}, {"-lh5-", 13, 14, 4}, {"-lh6-", 15, 16, 5}, {"-lh7-", 16, 17, 5}};

constexpr int kByteCodes = 256;      // codes 0..255: that byte
constexpr int kLiteralCodes = 510;   // codes 256..509: a copy of 3..256 bytes
constexpr int kMinCopy = 3;
constexpr int kMaxCopy = 256;
constexpr int kMaxCodeBits = 16;
constexpr int kLengthCodes = 19;     // of the tree that codes the code tree's lengths
constexpr std::size_t kBlockCodes = 16384;  // codes in a block (its count has 16 bits)

// A code, or copy, and the copy's offset (its distance less 1).
struct Token {
  std::uint16_t code;
  std::uint32_t offset;
};

// The offset's code: 0 for offset 0, else its bit length, the bits below
// the highest one following the code.
int offset_code(std::uint32_t offset) {
  int bits = 0;
  while (offset >> bits) ++bits;
  return bits;
}

// LZSS over a window of window_bits: at each byte the longest earlier copy
// of at least kMinCopy bytes that a hash chain finds (32 tries), else the
// byte itself.
std::vector<Token> lzss_tokens(std::string_view data, int window_bits) {
  const std::size_t farthest = (std::size_t{1} << window_bits) - 1;
  constexpr std::size_t kHashSize = 1 << 15;
  std::vector<std::int64_t> head(kHashSize, -1), previous(data.size(), -1);
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(data[at]); };
  const auto hash = [&](std::size_t at) {
    return (static_cast<std::size_t>(byte(at)) << 10 ^ static_cast<std::size_t>(byte(at + 1)) << 5 ^ byte(at + 2)) &
           (kHashSize - 1);
  };
  const auto insert = [&](std::size_t at) {
    if (at + kMinCopy > data.size()) return;
    const std::size_t h = hash(at);
    previous[at] = head[h];
    head[h] = static_cast<std::int64_t>(at);
  };
  std::vector<Token> tokens;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t best = 0, distance = 0;
    if (at + kMinCopy <= data.size()) {
      const std::size_t most = std::min<std::size_t>(kMaxCopy, data.size() - at);
      std::int64_t candidate = head[hash(at)];
      for (int tries = 32; candidate >= 0 && at - static_cast<std::size_t>(candidate) <= farthest && tries > 0;
           --tries, candidate = previous[static_cast<std::size_t>(candidate)]) {
        const auto from = static_cast<std::size_t>(candidate);
        std::size_t length = 0;
        while (length < most && data[from + length] == data[at + length]) ++length;
        if (length > best) {
          best = length;
          distance = at - from;
          if (best == most) break;
        }
      }
    }
    if (best >= kMinCopy) {
      tokens.push_back({static_cast<std::uint16_t>(kByteCodes + best - kMinCopy), static_cast<std::uint32_t>(distance - 1)});
      for (std::size_t k = 0; k < best; ++k) insert(at + k);
      at += best;
    } else {
      tokens.push_back({byte(at), 0});
      insert(at);
      ++at;
    }
  }
  return tokens;
}

// A static Huffman code over some symbols: each one's length and bits. A
// code of one symbol (or none used) is the single form, whose symbol takes
// no bits.
struct HuffmanCode {
  std::vector<int> lengths;
  std::vector<std::uint32_t> bits;
  int single = -1;  // the symbol of the single form

  void put(BitWriter &out, int symbol) const {
    if (single < 0) out.put(bits[static_cast<std::size_t>(symbol)], lengths[static_cast<std::size_t>(symbol)]);
  }
  // How many lengths a listing of them gives: up to the last one not 0.
  std::size_t listed() const {
    std::size_t n = lengths.size();
    while (n > 0 && lengths[n - 1] == 0) --n;
    return n;
  }
};

// Huffman code lengths of at most kMaxCodeBits for counts with two or more
// used symbols: the code is built again over halved counts while too deep.
std::vector<int> code_lengths(std::vector<std::uint64_t> counts) {
  for (;;) {
    struct Node {
      std::uint64_t weight;
      int left, right;  // -1 for a leaf
    };
    std::vector<Node> nodes;
    std::vector<int> leaf_of(counts.size(), -1);
    using Entry = std::pair<std::uint64_t, int>;  // weight, node; the lighter, then the older, first
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    for (std::size_t s = 0; s < counts.size(); ++s) {
      if (counts[s] == 0) continue;
      leaf_of[s] = static_cast<int>(nodes.size());
      queue.push({counts[s], static_cast<int>(nodes.size())});
      nodes.push_back({counts[s], -1, -1});
    }
    while (queue.size() > 1) {
      const Entry a = queue.top();
      queue.pop();
      const Entry b = queue.top();
      queue.pop();
      queue.push({a.first + b.first, static_cast<int>(nodes.size())});
      nodes.push_back({a.first + b.first, a.second, b.second});
    }
    std::vector<int> depth(nodes.size(), 0);
    for (std::size_t n = nodes.size(); n-- > 0;) {
      if (nodes[n].left < 0) continue;
      depth[static_cast<std::size_t>(nodes[n].left)] = depth[n] + 1;
      depth[static_cast<std::size_t>(nodes[n].right)] = depth[n] + 1;
    }
    std::vector<int> lengths(counts.size(), 0);
    int deepest = 0;
    for (std::size_t s = 0; s < counts.size(); ++s) {
      if (leaf_of[s] < 0) continue;
      lengths[s] = depth[static_cast<std::size_t>(leaf_of[s])];
      deepest = std::max(deepest, lengths[s]);
    }
    if (deepest <= kMaxCodeBits) return lengths;
    for (std::uint64_t &c : counts)
      if (c > 0) c = (c + 1) / 2;
  }
}

// The code for the symbols' counts; the bits are canonical: shorter codes
// first, and within one length in the order of the symbols.
HuffmanCode huffman_code(const std::vector<std::uint64_t> &counts) {
  HuffmanCode code;
  code.lengths.assign(counts.size(), 0);
  code.bits.assign(counts.size(), 0);
  int used = 0;
  for (std::size_t s = 0; s < counts.size(); ++s)
    if (counts[s] > 0) {
      ++used;
      code.single = static_cast<int>(s);
    }
  if (used <= 1) {
    if (used == 0) code.single = 0;
    return code;
  }
  code.single = -1;
  code.lengths = code_lengths(counts);
  std::uint32_t per_length[kMaxCodeBits + 1] = {};
  for (const int l : code.lengths) ++per_length[l];
  per_length[0] = 0;
  std::uint32_t next[kMaxCodeBits + 1] = {};
  std::uint32_t bits = 0;
  for (int l = 1; l <= kMaxCodeBits; ++l) {
    bits = (bits + per_length[l - 1]) << 1;
    next[l] = bits;
  }
  for (std::size_t s = 0; s < counts.size(); ++s)
    if (code.lengths[s] > 0) code.bits[s] = next[code.lengths[s]]++;
  return code;
}

// A length in a listing of the code-length tree's or the offset tree's
// lengths: 3 bits, and from 7 on one 1 bit more for each step past 7,
// then a 0 bit.
void put_listed_length(BitWriter &out, int length) {
  if (length < 7) {
    out.put(static_cast<std::uint32_t>(length), 3);
    return;
  }
  out.put(7, 3);
  for (int k = 7; k < length; ++k) out.put(1, 1);
  out.put(0, 1);
}

// The code-length tree's or the offset tree's code: how many lengths are
// listed (count_bits), then the lengths; the code-length tree's listing
// has, after its third length, 2 bits of zero lengths skipped (none here).
// The single form is a count of 0, then the symbol.
void put_small_tree(BitWriter &out, const HuffmanCode &code, int count_bits, bool skip_after_third) {
  if (code.single >= 0) {
    out.put(0, count_bits);
    out.put(static_cast<std::uint32_t>(code.single), count_bits);
    return;
  }
  const std::size_t n = code.listed();
  out.put(static_cast<std::uint32_t>(n), count_bits);
  for (std::size_t i = 0; i < n; ++i) {
    put_listed_length(out, code.lengths[i]);
    if (skip_after_third && i == 2) out.put(0, 2);
  }
}

// One entry of the code tree's listing, coded by the code-length tree: a
// length l as symbol l + 2; runs of zero lengths as 0 (one), 1 and 4 bits
// (3 to 18) or 2 and 9 bits (20 to 531).
struct ListedLength {
  int symbol;
  int extra_bits;
  std::uint32_t extra;
};

std::vector<ListedLength> code_tree_listing(const HuffmanCode &code) {
  std::vector<ListedLength> listing;
  const std::size_t n = code.listed();
  for (std::size_t i = 0; i < n;) {
    if (code.lengths[i] != 0) {
      listing.push_back({code.lengths[i] + 2, 0, 0});
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i + run < n && code.lengths[i + run] == 0) ++run;
    i += run;
    while (run > 0) {
      if (run <= 2 || run == 19) {
        listing.push_back({0, 0, 0});
        run -= 1;
      } else if (run <= 18) {
        listing.push_back({1, 4, static_cast<std::uint32_t>(run - 3)});
        run = 0;
      } else {
        const std::size_t taken = std::min<std::size_t>(run, 20 + 511);
        listing.push_back({2, 9, static_cast<std::uint32_t>(taken - 20)});
        run -= taken;
      }
    }
  }
  return listing;
}

// One block: the count of its codes, the code-length tree, the code tree,
// the offset tree, then the codes, each copy followed by its offset.
void put_block(BitWriter &out, const Token *tokens, std::size_t count, const PackMethod &method) {
  std::vector<std::uint64_t> literal_counts(kLiteralCodes, 0), offset_counts(static_cast<std::size_t>(method.offset_codes), 0);
  for (std::size_t i = 0; i < count; ++i) {
    ++literal_counts[tokens[i].code];
    if (tokens[i].code >= kByteCodes) ++offset_counts[static_cast<std::size_t>(offset_code(tokens[i].offset))];
  }
  const HuffmanCode literals = huffman_code(literal_counts);
  const HuffmanCode offsets = huffman_code(offset_counts);
  out.put(static_cast<std::uint32_t>(count), 16);
  if (literals.single >= 0) {
    // The code-length tree codes nothing then: the single form of symbol 0.
    put_small_tree(out, huffman_code({}), 5, true);
    out.put(0, 9);
    out.put(static_cast<std::uint32_t>(literals.single), 9);
  } else {
    const std::vector<ListedLength> listing = code_tree_listing(literals);
    std::vector<std::uint64_t> length_counts(kLengthCodes, 0);
    for (const ListedLength &l : listing) ++length_counts[static_cast<std::size_t>(l.symbol)];
    const HuffmanCode lengths = huffman_code(length_counts);
    put_small_tree(out, lengths, 5, true);
    out.put(static_cast<std::uint32_t>(literals.listed()), 9);
    for (const ListedLength &l : listing) {
      lengths.put(out, l.symbol);
      out.put(l.extra, l.extra_bits);
    }
  }
  put_small_tree(out, offsets, method.offset_count_bits, false);
  for (std::size_t i = 0; i < count; ++i) {
    literals.put(out, tokens[i].code);
    if (tokens[i].code < kByteCodes) continue;
    const int c = offset_code(tokens[i].offset);
    offsets.put(out, c);
    if (c > 1) out.put(tokens[i].offset - (std::uint32_t{1} << (c - 1)), c - 1);
  }
}

}  // namespace

std::string lh_pack(std::string_view data, std::string_view method) {
  const PackMethod *m = nullptr;
  for (const PackMethod &candidate : kPackMethods)
    if (candidate.name == method) m = &candidate;
  if (m == nullptr) return {};
  const std::vector<Token> tokens = lzss_tokens(data, m->window_bits);
  BitWriter out;
  for (std::size_t at = 0; at < tokens.size(); at += kBlockCodes)
    put_block(out, tokens.data() + at, std::min(kBlockCodes, tokens.size() - at), *m);
  return out.finish();
}

LhaMember packed_member(std::string name, std::string_view data, std::string_view method) {
  LhaMember member;
  member.name = std::move(name);
  member.data = method == "-lh0-" ? std::string(data) : lh_pack(data, method);
  member.method = std::string(method);
  member.crc = reference_crc(data);
  member.original = static_cast<std::uint32_t>(data.size());
  return member;
}

}  // namespace testing_support
