// The library application object: the module's one static instance of a class
// derived from LibraryApp, whose InitInstance and ExitInstance the library
// entry point drives at load and unload (win32 only).
#pragma once

namespace vel {
class LibraryApp {
 public:
  LibraryApp() = default;
  virtual ~LibraryApp() = default;
  LibraryApp(const LibraryApp&) = delete;
  LibraryApp& operator=(const LibraryApp&) = delete;

  // True lets the load complete; false makes it fail (ExitInstance runs first).
  virtual bool InitInstance() { return true; }
  virtual int ExitInstance() { return 0; }
};
}  // namespace vel
