// The one translation unit that compiles Asio's and Asio SSL's implementation.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
