// Windows build: Boost.JSON and Boost.URL compiled into the program from their
// single-source headers, since no Windows Boost libraries are available to link.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
