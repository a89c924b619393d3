// The class index, _post/class.xml: every main class with its sub classes.
#pragma once

#include "catalogue/catalogue.hpp"

void output_class_xml(const std::string& postdir, const string_list& main_classes,
                      const string_lists& sub_classes);
