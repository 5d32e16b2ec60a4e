# The package's own tests use its fixtures whether or not it is installed.
pytest_plugins = ["quor.testing"]
