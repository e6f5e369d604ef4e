// std::exception and std::runtime_error as the Microsoft C++ library lays
// them out (a table pointer with the deleting destructor and what(), the
// message, an ownership flag), for code built with clang for the Microsoft
// ABI without that library: what such code throws is caught by a Microsoft
// handler as a std::exception. C++ for the Microsoft target only.
#pragma once

namespace std {

class exception
{
public:
	explicit exception(const char *what) : what_(what), owned_(false) {}
	virtual ~exception() {}
	virtual const char *
	what() const
	{
		return what_ != nullptr ? what_ : "Unknown exception";
	}

private:
	const char *what_;
	[[maybe_unused]] bool owned_;
};

class runtime_error : public exception
{
public:
	explicit runtime_error(const char *what) : exception(what) {}
};

class type_info;
} // namespace std
