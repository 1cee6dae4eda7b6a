#include "testing/server/json_text.h"

#include <openssl/evp.h>

namespace tulv::test_server {

bool is_utf8(std::string_view bytes) {
  // The JSON library's own check decides, so that whatever passes here can also be written.
  try {
    (void)nlohmann::json(std::string(bytes)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

nlohmann::json bytes_json(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  return nlohmann::json{{"base64", base64_encode(bytes)}};
}

}  // namespace tulv::test_server
