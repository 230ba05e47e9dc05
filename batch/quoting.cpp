#include "batch/quoting.h"

#include <cstring>
#include <strings.h>

namespace batch {

int optimizerKeyOf(const std::string& word)
{
    for (int k = 0; k < optimizerKeyCount; ++k) {
        const char* key = optimizerKeys[k];
        const size_t n = std::strlen(key);
        if (word.size() < n || strncasecmp(word.c_str(), key, n) != 0)
            continue;
        // GO takes no value: "GOLD" is a word, not the key.
        if (key[n - 1] != '=' && key[n - 1] != '_' && word.size() != n)
            continue;
        return k;
    }
    return -1;
}

namespace {

// Signs cmd.exe acts on outside quotes. % is handled apart: cmd.exe expands
// it in a batch file even inside quotes.
bool cmdSign(char c)
{
    return c != '\0' && std::strchr("^&|<>()", c) != nullptr;
}

void refuseUncarriable(char c)
{
    if (c == '\n' || c == '\r')
        throw std::invalid_argument("it holds a line break, which a batch line cannot carry");
    if (c == '\0')
        throw std::invalid_argument("it holds a NUL character, which a batch line cannot carry");
}

} // namespace

bool isPlainValue(const std::string& value)
{
    size_t wordStart = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == ' ') {
            // A blank at either end or two in a row would be lost between words.
            if (i == wordStart)
                return value.empty();
            if (optimizerKeyOf(value.substr(wordStart, i - wordStart)) >= 0)
                return false;
            wordStart = i + 1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(value[i]);
        // Parentheses mean nothing to cmd.exe outside a block: "barley (dry)" stays plain.
        if (c < 0x20 || c == 0x7f || c == '"' || c == '%' || (cmdSign(char(c)) && c != '(' && c != ')'))
            return false;
    }
    return true;
}

std::string quotedValue(const std::string& value)
{
    std::string out;
    // cmd.exe's own reading: every double quote, escaped for the C runtime or
    // not, takes it in or out of quotes; outside, its signs need a ^.
    bool cmdQuoted = false;
    auto quote = [&] {
        out += '"';
        cmdQuoted = !cmdQuoted;
    };
    quote();
    size_t backslashes = 0;
    for (const char c : value) {
        refuseUncarriable(c);
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
            backslashes = 0;
            quote();
            continue;
        }
        out.append(backslashes, '\\');
        backslashes = 0;
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (!cmdQuoted && cmdSign(c))
            out += '^';
        out += c;
    }
    // Backslashes before the closing quote must not escape it.
    out.append(2 * backslashes, '\\');
    if (cmdQuoted)
        quote();
    else
        out += "^\""; // closes for the C runtime without opening for cmd.exe
    return out;
}

std::string batchValue(const std::string& value)
{
    return isPlainValue(value) ? value : quotedValue(value);
}

} // namespace batch
