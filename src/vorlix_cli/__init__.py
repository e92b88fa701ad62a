"""Console entry points installed with vorlix_mesh."""


def volume_mesh():
    """Run the volume mesher's command line (`vorlix-volume-mesh`).

    `vorlix_mesh.main()` parses the process's arguments and returns the run's
    result mapping; the console script then exits with status 0. Usage errors
    and the help screen end the run through argparse's own exit (status 2 and
    0), and any other error passes out unchanged.
    """
    import vorlix_mesh

    vorlix_mesh.main()
    return 0
