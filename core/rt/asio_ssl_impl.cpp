// The one translation unit that compiles Asio's SSL implementation (separate compilation).
#include <boost/asio/ssl/impl/src.hpp>
