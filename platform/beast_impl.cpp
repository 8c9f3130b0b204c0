// The one translation unit that compiles Beast's non-template implementation.
#include <boost/beast/src.hpp>
