// The text pieces every index page is assembled from.
#include <cinttypes>

#include "index/myListTool.h"
#include "settings/settings.h"

namespace listtool {

namespace {

// Assembles the HTML of the index pages from constant fragments and variable text. Fragments go
// out unchanged through outputString; names, addresses and settings go through outputText, which
// replaces the characters escapeOf knows. Several fragments end inside an open tag or attribute
// that a later one closes, so the order of the output calls is part of the markup. No write is
// checked here: a failed one marks the stream, and PageFile::commit reports it.
const char *const header1 =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
    "<title>My All File List</title>";
const char *const header2 =
    "<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 6.0\"></head>  <body><p>"
    "<font color=\"#FF0000\">";
const char *const header3 =
    "<font color=\"#FF0000\"><font size=\"7\">All File List</font></p>";
const char *const tableHeader1 =
    "<table border=\"1\" cellpadding=\"5\" cellspacing=\"5\" width=\"1200\" "
    "table-layout=\"fixed\"   <colgroup><col style=\"width: 50;\"><col style=\"width: 300;\">"
    "<col style=\"width: 1200;\"></colgroup>>";
const char *const tableHeader2 =
    "<tr> <th> file index </th>  <th> file name </th>  <th> file path </th> </tr>";
// Ends inside an open href value: outputHeadTable adds g_prefix and comment2Start supplies the
// rest, so a prefix of /site gives /site/myListTool.html.
const char *const comment1 =
    "This is a list of all files in this website and to make it easy for searching, the they "
    "are sorted by file name and here is <a href=\"";
const char *const comment2Start =
    "/myListTool.html\"> the source code </a> of file how it is generated. And the most recent "
    "git source is here:";
const char *const tableColumn1 = "<tr> <td style=\"width: 50;word-wrap:break-word;max-width:50px;\">";
const char *const tableColumn2 =
    "</td>  <td style=\"width: 350;word-wrap:break-word;max-width:250px;\" > <a href=\"";
const char *const tableColumn3 = "\">";
const char *const tableColumn4 =
    "</a> </td> <td style=\"width: 1200;word-wrap:break-word;max-width:500px;\">";
const char *const tableColumn5 = "</td></tr>";

void outputComment2(std::FILE *out)
{
    outputString(out, comment2Start);
    outputString(out, "git clone ");
    outputText(out, g_toolRepositoryUrl);
    outputString(out, "\n");
    outputString(out, "git clone ");
    outputText(out, g_libraryRepositoryUrl);
    outputString(out, "\n");
}

}  // namespace

// Ends the scan-order list. The sorted list and the tree pages write their own endings, since
// their links stand between the table and the end of the body.
const char *const bottom = "</table></body></html>";

namespace {

// The character reference for c, or null when c is written as it is.
const char *escapeOf(char c)
{
    switch (c) {
    // The ampersand is replaced too, so text must be escaped only once: a second pass would escape
    // the references themselves.
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    // Quotes matter because outputText also fills quoted href values, which a bare quote would end
    // early.
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

}  // namespace

std::string htmlEscape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const char *ref = escapeOf(c);
        if (ref) {
            out += ref;
        } else {
            out += c;
        }
    }
    return out;
}

void outputString(std::FILE *out, const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), out);
}

// For a<b the loop writes a and then the reference for <, sets runStart to 2, and the final fwrite
// sends b.
void outputText(std::FILE *out, const std::string &text)
{
    // Plain runs go out in one piece; the common case has no reference at all.
    std::string::size_type runStart = 0;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        const char *ref = escapeOf(text[i]);
        if (ref) {
            std::fwrite(text.data() + runStart, 1, i - runStart, out);
            std::fputs(ref, out);
            runStart = i + 1;
        }
    }
    std::fwrite(text.data() + runStart, 1, text.size() - runStart, out);
}

void outputHeadTitle(std::FILE *out)
{
    outputString(out, header1);
    outputString(out, header2);
    outputString(out, header3);
    outputString(out, "\n");
}

void outputHeadTable(std::FILE *out)
{
    outputString(out, tableHeader1);
    outputString(out, tableHeader2);
    outputString(out, "\n");
    outputString(out, comment1);
    outputText(out, g_prefix);
    outputComment2(out);
    outputString(out, "\n");
}

void outputPageHead(std::FILE *out)
{
    outputHeadTitle(out);
    outputHeadTable(out);
}

void outputRow(std::FILE *out, uint64_t number, const std::string &url, const std::string &name,
               const std::string &label)
{
    char digits[24];  // at most 20 digits
    std::snprintf(digits, sizeof digits, "%" PRIu64, number);
    outputString(out, tableColumn1);
    outputString(out, digits);
    outputString(out, tableColumn2);
    // Only HTML escaping happens here; any percent-encoding must already be in url.
    outputText(out, url);
    outputString(out, tableColumn3);
    outputText(out, name);
    outputString(out, tableColumn4);
    outputText(out, label);
    outputString(out, tableColumn5);
}

// The path is cut off first, so a bracket in a directory name has no effect. The last bracket then
// marks the size suffix, so docs/a[1].txt[12] gives a[1].txt.
std::string nameFromLabel(const std::string &label)
{
    std::string::size_type slash = label.rfind('/');
    std::string tail = slash == std::string::npos ? label : label.substr(slash + 1);
    std::string::size_type bracket = tail.rfind('[');
    return bracket == std::string::npos ? tail : tail.substr(0, bracket);
}

}  // namespace listtool
