// Texts of the HTTP wire that every client of ours writes the same way: the
// application/x-www-form-urlencoded form (OAuth requests, search queries) and
// a status with its standard reason phrase.
//
//   form_urlencode({{"q", "a b*~"}})   == "q=a+b*%7E"
//   status_text(503)                   == "503 Service Unavailable"
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qiv::model::http {

// The pairs joined with "&", each name and value with "=": ASCII letters,
// digits and "*-._" as they are, a space as "+", every other byte as "%XX"
// with upper-case digits (the WHATWG URL standard's serializer, which differs
// from curl's escaping on " ", "*" and "~").
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// "404 Not Found": the code and its standard reason phrase, or
// "<unknown status code>" after a code that has none.
std::string status_text(std::uint16_t status);

}  // namespace qiv::model::http
