// rovozizi-update GROUP: one update run with the settings this program was built with.
#include "runsettings.h"
#include "udpro.h"

int main(int argc, char** argv)
{
    return runUpdate(argc, argv, defaultRunSettings());
}
