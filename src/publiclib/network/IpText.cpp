/*
 * Converts a host-order IPv4 number to dotted text through inet_ntop, with an empty string for a
 * failed conversion.
 */
#include "publiclib/network/IpText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace publiclib {

std::string IpText(uint32_t hostOrder) {
  struct in_addr addr;
  addr.s_addr = htonl(hostOrder);
  char text[INET_ADDRSTRLEN] = {0};
  if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) return std::string();
  return text;
}

}  // namespace publiclib
