// Fuzz target: xml_escape output must parse, in text and in a double-quoted
// attribute, back to the value with U+FFFD for what XML cannot carry;
// percent_encode_path output must be unreserved bytes and %XX only and decode
// back to the path.
#include "check.hpp"
#include "reference.hpp"
#include "writers/xml_text.hpp"

#include <climits>
#include <cstdint>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <string>

namespace {

std::string parser_message()
{
    const xmlError* error = xmlGetLastError();
    return std::string("  parser: ") + (error && error->message ? error->message : "no message\n");
}

// Copies and frees a string libxml2 allocated; null reads as empty.
std::string take_xml_string(xmlChar* text)
{
    std::string copy = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return copy;
}

// Builds one small document holding the escaped value twice, parses it with libxml2 and compares
// both readings with reference::xml_text. If the escaped form is x, the parser gets <a
// b="x">x</a>.
void check_xml_escape(std::string_view value)
{
    // xml_escape appends: what `out` already holds must stay in front.
    const std::string held = "<a b=\"";
    std::string document = held;
    xml_escape(value, document);
    fuzzcheck::require(document.compare(0, held.size(), held) == 0,
                       "xml_escape keeps what the string held", value);
    // Cut out before the closing markup is added, so attribute and element text carry the same
    // bytes.
    const std::string escaped = document.substr(held.size());
    document += "\">" + escaped + "</a>";
    // xmlReadMemory takes its length as an int, so the cast below needs this bound.
    fuzzcheck::require(document.size() <= INT_MAX, "the document fits the parser", value);

    static const bool initialised = (xmlInitParser(), true);
    (void)initialised;
    // Without the reset, parser_message could report an error left by an earlier input.
    xmlResetLastError();
    // NOERROR and NOWARNING only stop libxml2 from printing; the last error is still recorded for
    // parser_message.
    xmlDocPtr parsed = xmlReadMemory(document.data(), static_cast<int>(document.size()), "escaped.xml",
                                     "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!parsed)
        fuzzcheck::fail("the escaped value is well-formed XML", value,
                        "  escaped: \"" + fuzzcheck::spelled_out(escaped) + "\"\n" + parser_message());

    const xmlNode* root = xmlDocGetRootElement(parsed);
    // An empty value may leave the root without children, which still counts as text only.
    bool text_only = root != nullptr;
    for (const xmlNode* child = root ? root->children : nullptr; child; child = child->next)
        text_only = text_only && child->type == XML_TEXT_NODE;
    const bool one_attribute = root && root->properties && !root->properties->next;
    // Both strings are copied out here because root dangles once xmlFreeDoc has run.
    std::string attribute = root ? take_xml_string(xmlGetProp(root, BAD_CAST "b")) : "";
    std::string text = root ? take_xml_string(xmlNodeGetContent(root)) : "";
    xmlFreeDoc(parsed);

    fuzzcheck::require(text_only && one_attribute,
                       "the escaped value adds no markup: one attribute, text children only", value);
    // A parser turns a raw tab or line feed in an attribute into a space, and a raw carriage
    // return into a line feed. The expected text keeps all three, so the comparisons hold only if
    // they are escaped as character references.
    const std::string expected = reference::xml_text(value);
    fuzzcheck::require_same(expected, text, "the element text reads back as the value", value);
    fuzzcheck::require_same(expected, attribute, "the attribute reads back as the value", value);
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1; // lower-case digits are not what the encoder writes
}

// Decodes the output by hand while checking that each byte has the one spelling allowed for it.
void check_percent_encode_path(std::string_view path)
{
    const std::string held = "/held";
    std::string out = held;
    percent_encode_path(path, out);
    fuzzcheck::require(out.compare(0, held.size(), held) == 0,
                       "percent_encode_path keeps what the string held", path);

    std::string decoded;
    for (std::size_t i = held.size(); i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c != '%') {
            fuzzcheck::require(reference::is_unreserved_path_byte(c),
                               "only unreserved bytes are written as they are", path);
            decoded += static_cast<char>(c);
            continue;
        }
        // A sequence cut off by the end of the output gives -1 and fails: for a final "%4", high
        // is 4 and low is -1.
        const int high = i + 1 < out.size() ? hex_digit_value(out[i + 1]) : -1;
        const int low = i + 2 < out.size() ? hex_digit_value(out[i + 2]) : -1;
        fuzzcheck::require(high >= 0 && low >= 0, "a percent sign is followed by two upper-case hex digits",
                           path);
        // For "%20" this is 2 * 16 + 0 = 32, a space.
        const auto byte = static_cast<unsigned char>(high * 16 + low);
        fuzzcheck::require(!reference::is_unreserved_path_byte(byte),
                           "an unreserved byte is never percent-encoded", path);
        decoded += static_cast<char>(byte);
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
    }
    fuzzcheck::require_same(path, decoded, "the encoded path decodes back to the path", path);
}

} // namespace

// Both checks take the raw input at any length, zero included, as a view into the fuzzer's buffer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    check_xml_escape(value);
    check_percent_encode_path(value);
    return 0;
}
