// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of sixteen steps, the message padded
// with 0x80, zeros and its bit length in little-endian order.
#include "keldro/utils/md5_digest.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace tamberlox::keldro::utils {

namespace {

struct State {
    std::uint32_t a = 0x67452301;
    std::uint32_t b = 0xefcdab89;
    std::uint32_t c = 0x98badcfe;
    std::uint32_t d = 0x10325476;
};

constexpr std::uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr std::uint32_t rotate_left(std::uint32_t value, int count) {
    return (value << count) | (value >> (32 - count));
}

std::uint32_t little_endian_word(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// One step of a round; every index is a constant, so the compiler lays the 64 steps out flat.
template <int Step>
inline void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 const std::uint32_t* words) {
    std::uint32_t mixed;
    int word;
    if constexpr (Step < 16) {
        mixed = d ^ (b & (c ^ d));
        word = Step;
    } else if constexpr (Step < 32) {
        mixed = c ^ (d & (b ^ c));
        word = (5 * Step + 1) % 16;
    } else if constexpr (Step < 48) {
        mixed = b ^ c ^ d;
        word = (3 * Step + 5) % 16;
    } else {
        mixed = c ^ (b | ~d);
        word = (7 * Step) % 16;
    }
    a = b + rotate_left(a + mixed + kSines[Step] + words[word], kShifts[Step]);
}

// Steps First..First+3: each step's result becomes the next step's `b`.
template <int First>
inline void four_steps(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                       const std::uint32_t* words) {
    step<First>(a, b, c, d, words);
    step<First + 1>(d, a, b, c, words);
    step<First + 2>(c, d, a, b, words);
    step<First + 3>(b, c, d, a, words);
}

template <int... Groups>
inline void all_steps(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                      const std::uint32_t* words, std::integer_sequence<int, Groups...>) {
    (four_steps<Groups * 4>(a, b, c, d, words), ...);
}

void process_block(State& state, const unsigned char* block) {
    std::uint32_t words[16];
    for (int i = 0; i < 16; ++i) words[i] = little_endian_word(block + 4 * i);
    std::uint32_t a = state.a, b = state.b, c = state.c, d = state.d;
    all_steps(a, b, c, d, words, std::make_integer_sequence<int, 16>());
    state.a += a;
    state.b += b;
    state.c += c;
    state.d += d;
}

void write_hex(std::uint32_t word, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int byte = 0; byte < 4; ++byte) {
        unsigned value = (word >> (8 * byte)) & 0xffu;
        out[2 * byte] = kDigits[value >> 4];
        out[2 * byte + 1] = kDigits[value & 0xfu];
    }
}

}  // namespace

std::array<char, 32> md5_hex_digits(std::string_view data) {
    State state;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t size = data.size();
    std::size_t whole = size - size % 64;
    for (std::size_t at = 0; at < whole; at += 64) process_block(state, bytes + at);
    // The tail, the 0x80 marker and the bit length fill one block or two.
    unsigned char tail[128] = {};
    std::size_t rest = size - whole;
    if (rest != 0) std::memcpy(tail, bytes + whole, rest);
    tail[rest] = 0x80;
    std::size_t tail_size = rest < 56 ? 64 : 128;
    std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i) {
        tail[tail_size - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    for (std::size_t at = 0; at < tail_size; at += 64) process_block(state, tail + at);
    std::array<char, 32> digits{};
    write_hex(state.a, digits.data());
    write_hex(state.b, digits.data() + 8);
    write_hex(state.c, digits.data() + 16);
    write_hex(state.d, digits.data() + 24);
    return digits;
}

}  // namespace tamberlox::keldro::utils
