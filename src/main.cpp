#include <cstdio>

int main(int, char**) {
  std::fputs("tolvane: this build has no window yet\n", stderr);
  return 1;
}
