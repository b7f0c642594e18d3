// The origin comparison of session_init.
#pragma once

#include <string>

// The form in which a token's origin and the page's origin are compared:
// ASCII letters lower-cased, trailing "/" removed, and the default port
// dropped (":443" from a text longer than 8 characters that begins with
// "https", otherwise ":80" from one longer than 7 that begins with "http").
// Only for the comparison: the texts kept and reported are the originals.
std::string NormalizeOrigin(std::string origin);
