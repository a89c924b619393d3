// The offsets file of a post list: where every stride-th item line of the
// list starts, so a reader can ask for the bytes of one page alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Item lines between two recorded offsets. A page of twenty items then
// spans at most 220 lines, about 40 KB at the usual line length, and the
// offsets of a million-post list take about 50 KB.
inline constexpr std::uint64_t list_offsets_stride = 200;

struct list_offsets {
    std::uint64_t list_bytes = 0; // the size of the list file they were read from
    std::uint64_t items = 0;
    // Where items 0, stride, 2 * stride, ... start, then where the line after
    // the last item starts.
    std::vector<std::uint64_t> starts;
};

// Reads the list at `fd` (the layout write_post_list writes) for its
// offsets; no value when it is not laid out so (or cannot be read).
std::optional<list_offsets> read_list_offsets(int fd);

// The offsets file's text:
//   mdindex-list-offsets 1
//   bytes LIST_BYTES
//   items ITEMS
//   stride STRIDE
//   etag ETAG        (only when `list_tag` is given: the list's HTTP validator)
//   OFFSET           (one line per entry of `starts`)
std::string list_offsets_text(const list_offsets& offsets, std::string_view list_tag = {});
