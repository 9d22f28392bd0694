// The one translation unit that compiles Beast's implementation (separate compilation).
#include <boost/beast/src.hpp>
