// platform/linux/input_wait.h - the descriptors a wait with wake_on_input
// watches besides the terminal: the serial driver registers its device
// here when it opens it and takes it off when it closes it. The names are
// reachable both as platform:: and as platform::posix::.
#pragma once

namespace platform {

void watch_input_fd(int fd);
void unwatch_input_fd(int fd);

namespace posix {
using platform::unwatch_input_fd;
using platform::watch_input_fd;
}  // namespace posix

}  // namespace platform
