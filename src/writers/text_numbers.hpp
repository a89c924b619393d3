// Distinct texts numbered in the order they first come: the keys of an
// ordering, the tags of a catalogue. Most are short (a date, a second, a
// tag), and a catalogue holds millions of them, so the hash reads a word at
// a time and the table is open addressing over the texts' numbers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace text_numbers_detail {

// Drawn once per process: the texts come from post headers and file
// names, which may be made to collide under a hash known in advance.
std::uint64_t hash_seed();

inline std::uint64_t mix(std::uint64_t h)
{
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

inline std::uint64_t load_word(const char* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}

// The last bytes of a text shorter than a word, read in at most three
// loads of fixed size instead of a copy of variable size.
inline std::uint64_t load_short_tail(const char* at, std::size_t size)
{
    if (size >= 4) {
        std::uint32_t low, high;
        std::memcpy(&low, at, 4);
        std::memcpy(&high, at + size - 4, 4);
        return (std::uint64_t{high} << 32) | low;
    }
    if (size == 0)
        return 0;
    const auto byte = [at](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(at[i])}; };
    return byte(0) | (byte(size / 2) << 8) | (byte(size - 1) << 16);
}

} // namespace text_numbers_detail

// The size is hashed too, so the overlapping loads of the tail cannot make
// two texts of different sizes alike.
inline std::uint64_t text_hash(std::string_view text)
{
    using text_numbers_detail::mix;
    static const std::uint64_t seed = text_numbers_detail::hash_seed();
    std::uint64_t h = mix(seed ^ text.size());
    const char* at = text.data();
    const std::size_t size = text.size();
    if (size >= 8) {
        std::size_t done = 0;
        for (; done + 8 <= size; done += 8)
            h = mix(h ^ text_numbers_detail::load_word(at + done));
        // The last word overlaps the one before; it is read only when bytes are left.
        if (done != size)
            h = mix(h ^ text_numbers_detail::load_word(at + size - 8));
    } else {
        h = mix(h ^ text_numbers_detail::load_short_tail(at, size));
    }
    return mix(h ^ seed);
}

// Each text keeps its hash, so that the tables of slices merge without
// hashing again. The texts are views: what they view outlives the table.
class text_numbers {
public:
    std::size_t size() const { return texts_.size(); }
    std::string_view text(std::uint32_t number) const { return texts_[number]; }
    std::uint64_t hash(std::uint32_t number) const { return hashes_[number]; }

    // The text's number, and whether it was new.
    std::pair<std::uint32_t, bool> number(std::string_view text, std::uint64_t hash)
    {
        if (2 * (texts_.size() + 1) > slots_.size())
            grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) {
                slots_[i] = static_cast<std::uint32_t>(texts_.size() + 1);
                texts_.push_back(text);
                hashes_.push_back(hash);
                return {slots_[i] - 1, true};
            }
            if (hashes_[slot - 1] == hash && texts_[slot - 1] == text)
                return {slot - 1, false};
        }
    }
    std::pair<std::uint32_t, bool> number(std::string_view text) { return number(text, text_hash(text)); }

    // Frees the look-up table; the numbered texts stay.
    void release_slots() { slots_ = {}; }

private:
    void grow()
    {
        slots_.assign(std::max<std::size_t>(64, 2 * slots_.size()), 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t number = 0; number < texts_.size(); ++number) {
            std::size_t i = hashes_[number] & mask;
            while (slots_[i] != 0)
                i = (i + 1) & mask;
            slots_[i] = static_cast<std::uint32_t>(number + 1);
        }
    }

    std::vector<std::uint32_t> slots_; // a text's number + 1; 0 where free
    std::vector<std::string_view> texts_;
    std::vector<std::uint64_t> hashes_;
};
