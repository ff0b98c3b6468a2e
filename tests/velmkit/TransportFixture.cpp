/*
 * Collects the string values a peer receives and builds the number sequences to compare them with.
 */
#include "tests/velmkit/TransportFixture.h"

#include <variant>

namespace waryfox::velmkit {

std::vector<std::string> ValuesFrom(testsupport::TestPeer& peer, size_t n,
                                    std::chrono::milliseconds quiet) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto got = peer.Receive(quiet);
    // The quiet time limits each wait, not the whole call; a short list means silence.
    if (!got) break;
    auto env = NewMessageFromBytes(got->payload).first;
    out.push_back(std::holds_alternative<std::string>(env.Value) ? std::get<std::string>(env.Value)
                                                                 : "?");
  }
  return out;
}

std::vector<std::string> Numbers(int from, int to) {
  std::vector<std::string> out;
  // The end is excluded: (2, 5) gives "2", "3", "4".
  for (int i = from; i < to; i++) out.push_back(std::to_string(i));
  return out;
}

}  // namespace waryfox::velmkit
