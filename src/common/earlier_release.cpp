#include "earlier_release.h"

namespace vx {

void settle_earlier_commits(int, const std::string&) noexcept {}
void settle_earlier_rewrite(int, const std::string&, const std::string&, int) noexcept {}

}  // namespace vx
