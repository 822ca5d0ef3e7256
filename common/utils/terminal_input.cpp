/*
 * Both input readers save the terminal settings, change them for a single read and put them back
 * afterwards.
 */
#include "common/utils/terminal_input.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace qv_utils_common {

void echo_off(int fd, termios* saved) {
  tcgetattr(fd, saved);
  termios quiet = *saved;
  // ICANON stays on, so the terminal still delivers whole lines and the user can correct typing
  // errors.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(fd, TCSANOW, &quiet);
}

void echo_on(int fd, termios* saved) { tcsetattr(fd, TCSANOW, saved); }

void get_client_secret_input(std::string& secret) {
  termios saved{};
  echo_off(STDIN_FILENO, &saved);
  std::getline(std::cin, secret);
  std::cout << std::endl;
  echo_on(STDIN_FILENO, &saved);
}

int getkey() {
  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // One byte is enough to end the read and there is no timeout, so the call waits until a key is
  // pressed.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  const int c = std::fgetc(stdin);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return c;
}

std::string get_loginname() {
  if (const char* login = getlogin()) return login;
  if (const passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  return std::string();
}

}  // namespace qv_utils_common
