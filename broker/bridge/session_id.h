// The identity of one page's session, as the runtime bridge knows it.
//
// Each connection gets a number of its own when it is accepted; numbers are
// never reused during a run, so state left under an old number can never be
// mistaken for a later page's.
#pragma once

#include <cstdint>

using SessionId = std::uint64_t;

// No session: the owner of what belongs to nobody.
inline constexpr SessionId kNoSession = 0;
