// A second update, written from the rules in the plainest way and sharing
// no code with the product's scan, header reader, orderings or writers (only
// the escaper and the percent-encoder): a walk per class, a stream line
// reader, the quadratic exchange sort, literal gathering of tags, and files
// written whole with an ofstream. The pipeline test compares the two.
#pragma once

#include "catalogue/catalogue.hpp"

#include <string>

namespace testkit {

// The scan's containers as the literal reading of the tree gives them.
struct scanned {
    string_list main_classes, md_files, md_titles, md_updates;
    string_lists sub_classes, class_md_files;
    string_list_tables sub_class_md_files;
};

// One walk of "_post/" (in the working directory) for the posts and
// classes, then one walk per class and per sub class for their post lists.
scanned reference_scan();

// The exchange sort itself: n passes, neighbours exchanged whenever the left
// key is not greater than the right one, every exchange made in all five.
void literal_exchange_sort(string_list& key, string_list& second, string_list& third,
                           string_lists& fourth, string_list& fifth);

// The whole update run in the working directory; returns what it prints on
// standard output before the completion line.
std::string reference_update();

} // namespace testkit
