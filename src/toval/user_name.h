#pragma once

// The name of the user running the program, for peers that want to know who connects.

#include <QString>

namespace Toval {

// The account name of the effective user, else $USER; empty when neither is known.
QString currentUserName();

} // namespace Toval
