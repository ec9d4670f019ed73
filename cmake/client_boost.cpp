// The client library carries its own Boost.JSON and Boost.URL, compiled from their
// single-source headers with hidden visibility, so a program that loads it meets no
// Boost symbols and needs no Boost libraries of its own.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
