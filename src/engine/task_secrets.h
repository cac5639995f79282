// Secrets in what a client submits. A task's text is stored, copied into backups and parameter files and
// shown by the API, so a password in it would be everywhere; it is refused before any of that. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rq::engine {

struct FoundSecret {
    std::size_t line = 1;  // where it begins, counted from 1
    std::string what;      // "the element <Password>"; never the secret
};

// The first secret of a text:
// - the password of a URL (scheme://user:password@host);
// - the text of an XML element, or the value of an attribute or of a JSON field, whose name without prefix,
//   "_", "-" and "." is or ends with one of the words for secrets, in any case.
// A name with more behind the word (PasswordFile) is none, nor is an element or value without content.
std::optional<FoundSecret> FindSecret(std::string_view text);

}  // namespace rq::engine
