#include <cstdio>

int main() {
  std::fputs("qiv-desktop: the runtime is not built yet\n", stderr);
  return 1;
}
