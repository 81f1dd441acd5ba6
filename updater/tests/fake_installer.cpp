// A stand-in for a package installer: copied under the installer's name, it
// waits with the arguments it was given until it is ended.
#include <unistd.h>

int main() {
  for (;;) pause();
}
