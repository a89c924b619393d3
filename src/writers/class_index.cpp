// Writes _post/class.xml: each main class with the flat list of its sub classes.
#include "writers/class_index.hpp"

#include "catalogue/site_layout.hpp"
#include "io/output_file.hpp"
#include "writers/xml_text.hpp"

void output_class_xml(const std::string& postdir, const string_list& main_classes,
                      const string_lists& sub_classes)
{
    std::string text(xml_prolog(xml_declaration::index_file));
    text += "<data>\n";
    std::string sub_name;
    for (std::size_t c = 0; c < main_classes.size(); ++c) {
        text += "\t<class>\n\t\t<main>";
        xml_escape(main_classes[c], text);
        text += "</main>\n\t\t<sub>\n";
        for (const std::string& name : sub_classes[c]) {
            // The front end shows "/" whatever separator the folder name held.
            sub_name = name;
            slash_transform(sub_name);
            text += "\t\t\t<item>";
            xml_escape(sub_name, text);
            text += "</item>\n";
        }
        text += "\t\t</sub>\n\t</class>\n";
    }
    text += "</data>";
    write_whole_output(post_folder_file_path(postdir, class_index_file_name), text);
}
