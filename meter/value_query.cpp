#include "dds3366d.h"

#include <stdexcept>

double dds3366d::Get_Value(unsigned int, const std::string&) const
{
    throw std::out_of_range("数据未就绪");
}
