// replaced by the simulated frameworks
