// Child process for the platform tests. Subcommands:
//   hold-mutex NAME    owns the named mutex, prints "held", then sleeps until killed (60 s at most)
//   set-event NAME     signals an existing named event (exit 2 when it does not exist)
//   print-env          prints every environment entry, one "NAME=VALUE" a line
//   print-cwd          prints the working folder
//   echo               copies standard input to standard output
//   sleep MS           sleeps, then exits 0
//   exit N             exits with code N
//   flip-junction LINK A B  points the junction LINK at A and B in turn, printing "started" after
//                      the first, until killed (60 s at most)
//   message-box [LIB]  shows the Yes/No box "Remove?" (its first dialog loading LIB, when given),
//                      then prints the answer and whether a GTK 3 library is mapped:
//                      "No gtk=no"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "platform/fs.h"
#include "platform/named.h"
#include "platform/process.h"
#include "platform/system.h"

namespace p = torvel::platform;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: platform_helper COMMAND [ARG]\n";
    return 64;
  }
  std::string command = argv[1];
  std::string arg = argc > 2 ? argv[2] : "";
  try {
    if (command == "hold-mutex") {
      p::NamedMutex mutex(arg);
      p::WaitResult r = mutex.wait(std::chrono::milliseconds(5000));
      if (r != p::WaitResult::Acquired && r != p::WaitResult::Abandoned) return 3;
      std::cout << "held" << std::endl;
      std::this_thread::sleep_for(std::chrono::seconds(60));
      return 0;
    }
    if (command == "flip-junction" && argc == 5) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (unsigned long i = 0; std::chrono::steady_clock::now() < until; ++i) {
        p::create_junction(argv[2], argv[3 + i % 2]);
        if (i == 0) std::cout << "started" << std::endl;
      }
      return 0;
    }
    if (command == "set-event") {
      try {
        p::NamedEvent::open(arg).set();
      } catch (const torvel::Error& e) {
        if (e.has(torvel::ErrorKind::NotFound)) return 2;
        throw;
      }
      return 0;
    }
    if (command == "print-env") {
      for (const auto& entry : p::environment_entries()) std::cout << entry << '\n';
      return 0;
    }
    if (command == "print-cwd") {
      std::cout << std::filesystem::current_path().string() << '\n';
      return 0;
    }
    if (command == "echo") {
      std::cout << std::cin.rdbuf();
      return 0;
    }
    if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
      return 0;
    }
    if (command == "exit") return std::stoi(arg);
    if (command == "message-box") {
      std::optional<p::ScopedDialogLibrary> library;
      if (argc > 2) library.emplace(p::DialogLibrary{arg});
      p::BoxAnswer answer = p::message_box("Remove?", "Torvel", p::BoxStyle::YesNoQuestionDefaultNo);
      std::ifstream maps("/proc/self/maps");
      bool gtk = false;
      for (std::string line; std::getline(maps, line);) gtk = gtk || line.find("libgtk-3") != std::string::npos;
      std::cout << p::box_answer_name(answer) << " gtk=" << (gtk ? "yes" : "no") << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "platform_helper: " << e.what() << '\n';
    return 70;
  }
  std::cerr << "platform_helper: unknown command " << command << '\n';
  return 64;
}
