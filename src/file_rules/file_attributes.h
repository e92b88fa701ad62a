// What a replaced file keeps: the new file that takes its name gets the old
// file's owner and group (where the caller may give them), its mode bits
// (set-id and sticky bits included) and every extended attribute, the POSIX
// access ACL ("system.posix_acl_access") and the user.*, security.* and
// trusted.* attributes. Attributes the new file has and the old one lacks
// (an ACL inherited from the folder's default ACL, say) are removed where
// they can be. The ACL is set after the mode, since it sets the group class
// bits itself.
//
// `from_fd` is the old file open for reading (not O_PATH: extended
// attributes need a real descriptor), `to_fd` the new one, the caller's.
// False where something could not be carried (an owner the caller may not
// give, an attribute refused): a writer that must keep it all writes the
// old file in place instead. Throws std::system_error when a file cannot
// be examined or the mode cannot be set.
#pragma once

#include <string_view>

namespace vx::file_rules {

bool carry_attributes(int from_fd, int to_fd);

// What a file made by open(path, "w") as `name` in the folder `dir_fd`
// would get (0666 less the umask, or what the folder's default ACL gives;
// the folder's group where it is set-group-id), given to the new file
// `to_fd`: read off an empty probe file made so beside it and removed.
// Throws std::system_error.
void give_new_file_attributes(int dir_fd, std::string_view name, int to_fd);

}  // namespace vx::file_rules
