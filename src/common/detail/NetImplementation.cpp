// The compiled part of Boost.Asio and Boost.Beast, built once for the whole program. Every unit
// that uses them sees BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION
// (set on aislewing_common for all its users) and so reads only their declarations.

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
