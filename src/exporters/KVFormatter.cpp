/*
 * Renders a record's top-level children as one line of ` key="value"` pairs. format sizes the line
 * once, then hands each child not in the ignore set to appendPair, which strips one pair of
 * matching outer quotes, puts the replacement text in place of an empty value and escapes inner
 * double quotes with a backslash.
 */
#include "exporters/KVFormatter.h"

#include <cstddef>
#include <cstring>

namespace tesc {

void KVFormatter::setIgnoreFields(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        ignoreFields.insert(name);
    }
}

void KVFormatter::setReplaceEmptyVal(const std::string& value) {
    replaceEmptyVal = value;
}

std::string KVFormatter::format(shared_ptree record, std::size_t spare) const {
    // Room for every pair without escapes; a value with double quotes grows it once.
    std::size_t size = 0;
    for (const auto& child : *record) {
        size += child.first.size() + child.second.data().size() + 4;
    }
    std::string line;
    line.reserve(size + replaceEmptyVal.size() + spare);

    for (const auto& child : *record) {
        const std::string& key = child.first;
        // Checking for an empty set first skips the tree lookup when nothing is ignored.
        if (!ignoreFields.empty() && ignoreFields.find(key) != ignoreFields.end()) {
            continue;
        }
        appendPair(line, key, child.second.data());
    }
    return line;
}

void KVFormatter::appendPair(std::string& line, const std::string& key,
                             const std::string& data) const {
    const char* value = data.data();
    std::size_t length = data.size();
    // Only a matching pair is stripped: 'abc' and "abc" both print abc, while 'abc" and a lone "
    // are kept whole.
    if (length >= 2 && data.front() == data.back() &&
        (data.front() == '\'' || data.front() == '"')) {
        ++value;
        length -= 2;
    }
    // This test runs after stripping, so a value of '' also gets the replacement text.
    if (length == 0 && !replaceEmptyVal.empty()) {
        value = replaceEmptyVal.data();
        length = replaceEmptyVal.size();
    }

    line += ' ';
    line += key;
    line += "=\"";
    const char* end = value + length;
    while (value != end) {
        // Each inner quote is copied as \" : a"b prints as a\"b.
        const void* found = std::memchr(value, '"', static_cast<std::size_t>(end - value));
        if (found == nullptr) {
            line.append(value, end);
            break;
        }
        const char* quote = static_cast<const char*>(found);
        line.append(value, quote);
        line += "\\\"";
        value = quote + 1;
    }
    line += '"';
}

}  // namespace tesc
