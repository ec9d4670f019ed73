// A licensed program in C++: holds a seat of its product while it works.
//   licensed_program http://license-server:8848 my-product
#include <calvorent/client.hpp>

#include <chrono>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: licensed_program SERVER-URL PRODUCT\n";
    return 2;
  }
  calvorent::Options opts;
  opts.servers = {argv[1]};
  opts.product = argv[2];
  try {
    // The event function runs on the library's thread.
    calvorent::Session session(opts, [](calvorent::Event e, calvorent::Status s) {
      std::cerr << "license: " << calvorent_event_name(e) << " (" << calvorent_status_name(s)
                << ")\n";
    });
    session.checkout(std::chrono::seconds(10));
    std::cout << "checked out lease " << session.lease_id() << " (" << session.lease_type()
              << ")\n";
    for (int step = 0; step < 3; ++step) {
      if (!session.granted()) std::cerr << "working without a seat\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the program's work
    }
    std::cout << "done\n";
  } catch (const calvorent::Error& e) {  // refused: the status and the server's text
    std::cerr << "no license: " << e.what() << "\n";
    return 1;
  }
  return 0;  // the session checked in when it went out of scope
}
