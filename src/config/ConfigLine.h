// The syntax of one configuration-file line: the name runs from the first
// character that is not a blank or tab up to a blank, tab, "=" or the end;
// any run of blanks, tabs and "=" follows; the value is the rest with
// trailing blanks and tabs removed. A "#" in column 1 makes a comment (empty
// name and value); a "#" after blanks is an ordinary name.
#pragma once

#include <string>
#include <string_view>

struct ConfigLine {
    std::string name;
    std::string value;
    bool empty() const { return name.empty() && value.empty(); }
};

// `line` may still end with its newline.
ConfigLine splitConfigLine(std::string_view line);
