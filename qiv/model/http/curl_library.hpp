// libcurl is opened by the first request that needs it (curl_library.cpp
// stands in for the functions this program calls), so a run that makes no
// outgoing request never loads it, nor the TLS, Kerberos, LDAP and
// compression libraries it brings.
#pragma once

#include <string>

namespace qiv::model::http {

// Why libcurl could not be opened or lacks a function; empty when nothing
// went wrong.
std::string curl_library_error();

}  // namespace qiv::model::http
