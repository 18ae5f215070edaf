// Placeholder entry until the supervisor lands.
#include <cstdio>
int main()
{
    std::printf("appliance\n");
    return 0;
}
