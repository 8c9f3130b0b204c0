// The one translation unit that compiles Boost.URL's implementation (used header-only).
#include <boost/url/src.hpp>
